import { useEffect } from 'react'
import { useAppStore } from './stores/app'

export function App() {
  const version = useAppStore((s) => s.version)
  const error = useAppStore((s) => s.error)
  const loadVersion = useAppStore((s) => s.loadVersion)

  useEffect(() => {
    void loadVersion()
  }, [loadVersion])

  return (
    <main className="shell">
      <h1 className="brand">Velmorastic</h1>
      {version !== null && <p className="version" data-testid="app-version">v{version}</p>}
      {error !== null && <p className="danger">{error}</p>}
    </main>
  )
}
