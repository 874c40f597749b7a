import { useShallow } from 'zustand/react/shallow'
import { DangerBox } from '../../components/Boxes'
import { useNodeStore, type ConcurrencyMode } from '../../stores/node'

export const MODES: { mode: ConcurrencyMode; title: string; description: string }[] = [
  { mode: 'idle', title: '无感挂机（默认）', description: '显存占用低，挂机时游戏办公无感' },
  { mode: 'full', title: '全力挂机', description: '并发路数拉满，吞吐最大化，机器会明显变卡' },
]

export function ModeSection() {
  const { current, switching, success, error } = useNodeStore(
    useShallow((s) => ({
      current: s.concurrencyMode,
      switching: s.modeSwitching,
      success: s.modeSwitchSuccess,
      error: s.modeError,
    })),
  )
  const switchMode = useNodeStore((s) => s.switchConcurrencyMode)
  const clearModeError = useNodeStore((s) => s.clearModeError)
  const currentTitle = MODES.find((m) => m.mode === current)?.title
  return (
    <section className="home-section" aria-label="挂机模式">
      <h2 className="section-label">挂机模式</h2>
      <div className="mode-options">
        {MODES.map(({ mode, title, description }) => (
          <button
            key={mode}
            type="button"
            className={mode === current ? 'mode-option current' : 'mode-option'}
            aria-pressed={mode === current}
            disabled={switching || mode === current}
            onClick={() => void switchMode(mode)}
          >
            <span className="mode-title">{title}</span>
            <span className="mode-description">{description}</span>
          </button>
        ))}
      </div>
      {switching && <div className="note-info">切换中：等待在途请求完成并重启引擎，最多约 30 秒…</div>}
      {success && <div className="note-success">已切换为「{currentTitle}」</div>}
      {error && <DangerBox text={`切换失败：${error}`} onDismiss={clearModeError} />}
    </section>
  )
}
