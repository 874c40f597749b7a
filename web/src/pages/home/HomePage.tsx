import { useEffect } from 'react'
import { DangerBox } from '../../components/Boxes'
import { MissingEngineBanner } from '../../models/MissingEngineBanner'
import { useHomeStore } from '../../stores/home'
import { useNodeStore } from '../../stores/node'
import type { PageProps } from '../types'
import { ModeSection } from './ModeSection'
import { ModelsCard } from './ModelsCard'
import { EarningsSection, OutputSection } from './OutputSection'
import { StartupProgress } from './StartupProgress'
import { StatusCard } from './StatusCard'

function NodeError() {
  const error = useNodeStore((s) => s.error)
  const clearError = useNodeStore((s) => s.clearError)
  if (!error) return null
  return <DangerBox text={error} onDismiss={clearError} />
}

export function HomePage({ navigate }: PageProps) {
  const startPolling = useHomeStore((s) => s.startPolling)
  useEffect(() => startPolling(), [startPolling])

  return (
    <section className="page home-page">
      {/* The dashboard shows no title; the heading names the page for assistive tools. */}
      <h1 className="page-title sr-only">首页</h1>
      <MissingEngineBanner navigate={navigate} />
      <StatusCard />
      <ModelsCard />
      <StartupProgress />
      <NodeError />
      <ModeSection />
      <OutputSection />
      <EarningsSection />
    </section>
  )
}
