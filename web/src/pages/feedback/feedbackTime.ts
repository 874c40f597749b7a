// "2026-03-07T09:05:00" → "03/07 09:05", in the zh-CN form on a 24-hour clock.
const format = new Intl.DateTimeFormat('zh-CN', {
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  hour12: false,
})

export function feedbackTime(createdAt: string): string {
  const date = new Date(createdAt)
  if (Number.isNaN(date.getTime())) return createdAt
  return format.format(date)
}
