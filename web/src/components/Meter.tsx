// An 8 px bar on a faint track, filled by one or more coloured segments.
export interface MeterSegment {
  widthPercent: number
  colour: string
  title?: string
}

export function Meter({ segments, label }: { segments: MeterSegment[]; label: string }) {
  return (
    <div className="meter" role="img" aria-label={label}>
      {segments.map((s, i) => (
        <div
          key={i}
          className="meter-fill"
          style={{ width: `${Math.min(100, Math.max(0, s.widthPercent))}%`, background: s.colour }}
          title={s.title}
        />
      ))}
    </div>
  )
}
