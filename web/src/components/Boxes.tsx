import type { ReactNode } from 'react'

// A failed command's text; a click dismisses it.
export function DangerBox({ text, onDismiss }: { text: string; onDismiss: () => void }) {
  return (
    <div
      className="box box-danger clickable"
      role="alert"
      title="点击关闭"
      tabIndex={0}
      onClick={onDismiss}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault()
          onDismiss()
        }
      }}
    >
      {text}
    </div>
  )
}

export function InfoBox({ children }: { children: ReactNode }) {
  return (
    <div className="box box-info" role="status">
      {children}
    </div>
  )
}
