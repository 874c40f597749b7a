import { useEffect } from 'react'
import { Logo } from '../components/Logo'
import { PRODUCT_NAME } from '../components/brand'
import { pages, type PageEntry } from '../pages'
import { useNodeStore } from '../stores/node'
import { useShellStore } from '../stores/shell'
import { useUpdateStore } from '../stores/update'

function PageButton({ entry }: { entry: PageEntry }) {
  const current = useShellStore((s) => s.page === entry.id)
  const navigate = useShellStore((s) => s.navigate)
  const Icon = entry.icon
  return (
    <button
      type="button"
      className={current ? 'side-button current' : 'side-button'}
      aria-current={current ? 'page' : undefined}
      onClick={() => navigate(entry.id)}
    >
      <Icon size={20} strokeWidth={current ? 2.4 : 1.6} aria-hidden="true" />
      <span className="side-label">{entry.label}</span>
    </button>
  )
}

function NodeDot() {
  const sharing = useNodeStore((s) => s.ws_status === 'connected' || s.ws_status === 'connecting')
  return (
    <span
      className={sharing ? 'node-dot sharing' : 'node-dot'}
      title={sharing ? '共享中' : '未共享'}
      data-testid="node-dot"
    />
  )
}

function VersionTag() {
  const version = useShellStore((s) => s.appVersion)
  const loadAppVersion = useShellStore((s) => s.loadAppVersion)
  const updateVersion = useUpdateStore((s) => s.pendingUpdate?.version ?? null)
  const openModal = useUpdateStore((s) => s.openModal)

  useEffect(() => {
    void loadAppVersion()
  }, [loadAppVersion])

  if (version === null) return null
  if (updateVersion === null) {
    return (
      <span className="side-version" data-testid="app-version">
        v{version}
      </span>
    )
  }
  return (
    <button
      type="button"
      className="side-version has-update"
      title={`可更新到 v${updateVersion}`}
      data-testid="app-version"
      onClick={openModal}
    >
      <span className="update-dot" aria-hidden="true" />v{version}
    </button>
  )
}

export function Sidebar() {
  return (
    <nav className="sidebar">
      <Logo size={36} title={PRODUCT_NAME} />
      <div className="side-pages">
        {pages.map((entry) => (
          <PageButton key={entry.id} entry={entry} />
        ))}
      </div>
      <div className="side-foot">
        <NodeDot />
        <VersionTag />
      </div>
    </nav>
  )
}
