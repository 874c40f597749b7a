import type { ReactNode } from 'react'

// A labelled part of a page: the "// LABEL" line over its content.
export function Section({ label, children, extra }: { label: string; children: ReactNode; extra?: ReactNode }) {
  return (
    <section className="page-section" aria-label={label}>
      <div className="section-head">
        <span className="section-label">{label}</span>
        {extra}
      </div>
      {children}
    </section>
  )
}
