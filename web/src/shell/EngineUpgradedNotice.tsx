import { useShellStore } from '../stores/shell'

export function EngineUpgradedNotice() {
  const version = useShellStore((s) => s.engineUpgradedVersion)
  const hide = useShellStore((s) => s.hideEngineUpgraded)
  if (version === null) return null
  return (
    <button type="button" className="engine-notice" onClick={hide}>
      <span className="dot dot-info pulse" aria-hidden="true" />
      推理引擎已自动升级到 {version}
    </button>
  )
}
