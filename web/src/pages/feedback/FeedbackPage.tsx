import { PageTitle } from '../PageTitle'
import type { PageProps } from '../types'

export function FeedbackPage(_props: PageProps) {
  return (
    <section className="page">
      <PageTitle>反馈</PageTitle>
    </section>
  )
}
