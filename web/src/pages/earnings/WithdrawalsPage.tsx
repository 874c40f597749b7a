import { PageTitle } from '../PageTitle'
import type { PageProps } from '../types'

export function WithdrawalsPage(_props: PageProps) {
  return (
    <section className="page">
      <PageTitle>提现</PageTitle>
    </section>
  )
}
