import { useShallow } from 'zustand/react/shallow'
import { useNodeStore } from '../../stores/node'
import { startupShown, startupSteps, type StepState } from './startup'

const GLYPHS: Record<StepState, string> = { done: '✓', active: '●', waiting: '○', error: '⚠' }

function useStartupInput() {
  return useNodeStore(
    useShallow((s) => ({
      loaded_engines: s.loaded_engines,
      selfProbes: s.selfProbes,
      pendingCount: Object.keys(s.pendingModels).length,
      ws_status: s.ws_status,
      node_id: s.node_id,
      register_error: s.register_error,
    })),
  )
}

export function StartupProgress() {
  const input = useStartupInput()
  if (!startupShown(input)) return null
  const steps = startupSteps(input)
  const done = steps.filter((step) => step.state === 'done').length
  return (
    <div className="card card-pad startup" data-testid="startup-progress">
      <div className="startup-head">
        <span className="section-label">启动进度</span>
        <span className="mono startup-count">{done}/5</span>
      </div>
      <ol className="startup-steps">
        {steps.map((step) => (
          <li key={step.label} className={`step step-${step.state}`}>
            <span className="step-glyph" aria-hidden="true">
              {GLYPHS[step.state]}
            </span>
            <span className="step-label">{step.label}</span>
            <span className="mono step-detail">{step.detail}</span>
          </li>
        ))}
      </ol>
    </div>
  )
}
