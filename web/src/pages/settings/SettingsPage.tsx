import { PageTitle } from '../PageTitle'
import type { PageProps } from '../types'

export function SettingsPage(_props: PageProps) {
  return (
    <section className="page">
      <PageTitle>设置</PageTitle>
    </section>
  )
}
