export type Tone = 'success' | 'warning' | 'danger' | 'info' | 'muted'

export function Badge({ tone, children }: { tone: Tone; children: string }) {
  return <span className={tone === 'muted' ? 'badge' : `badge badge-${tone}`}>{children}</span>
}
