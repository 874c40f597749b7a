import { PageTitle } from '../PageTitle'
import type { PageProps } from '../types'

export function HomePage(_props: PageProps) {
  return (
    <section className="page">
      <PageTitle>首页</PageTitle>
    </section>
  )
}
