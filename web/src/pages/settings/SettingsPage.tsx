import { useEffect } from 'react'
import { listen } from '../../bridge'
import { DangerBox } from '../../components/Boxes'
import { Section } from '../../components/Section'
import { useEngineInstallStore } from '../../stores/engineInstall'
import { useSettingsStore, type InstallProgress } from '../../stores/settings'
import { PageTitle } from '../PageTitle'
import type { PageProps } from '../types'
import { ClientInfo } from './ClientInfo'
import { EngineDirSection } from './EngineDirSection'
import { EngineRuntimes } from './EngineRuntimes'
import { MachineCard } from './MachineCard'

export function SettingsPage(_props: PageProps) {
  const gpu = useSettingsStore((s) => s.gpu)
  const deleteError = useSettingsStore((s) => s.deleteError)
  const clearDeleteError = useSettingsStore((s) => s.clearDeleteError)

  useEffect(() => {
    const stop = listen<InstallProgress>('download-progress', (r) => useSettingsStore.getState().onProgress(r))
    void useSettingsStore.getState().enter(useEngineInstallStore.getState().consume())
    return stop
  }, [])

  return (
    <section className="page owner-page">
      <PageTitle>设置</PageTitle>
      <Section label="机器状态">
        <MachineCard gpu={gpu} />
      </Section>
      <Section label="引擎目录">
        <EngineDirSection />
      </Section>
      <Section label="引擎运行时">
        {deleteError !== null && <DangerBox text={deleteError} onDismiss={clearDeleteError} />}
        <EngineRuntimes />
      </Section>
      <Section label="客户端信息">
        <ClientInfo />
      </Section>
    </section>
  )
}
