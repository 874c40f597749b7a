import { PageTitle } from '../PageTitle'
import type { PageProps } from '../types'

export function ModelsPage(_props: PageProps) {
  return (
    <section className="page">
      <PageTitle>模型</PageTitle>
    </section>
  )
}
