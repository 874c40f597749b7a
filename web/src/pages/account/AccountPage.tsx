import { PageTitle } from '../PageTitle'
import type { PageProps } from '../types'

export function AccountPage(_props: PageProps) {
  return (
    <section className="page">
      <PageTitle>账户</PageTitle>
    </section>
  )
}
