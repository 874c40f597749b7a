import { useState, type KeyboardEvent } from 'react'
import { useDialogStore, type DialogRequest } from '../services/dialogs'

function ConfirmPanel({ request }: { request: Extract<DialogRequest, { kind: 'confirm' }> }) {
  return (
    <>
      <div className="panel-title">
        <span className="dialog-warning" aria-hidden="true">⚠</span> {request.title}
      </div>
      <p className="panel-text">{request.message}</p>
      <div className="panel-actions">
        <button type="button" className="btn btn-secondary" onClick={() => request.answer(false)}>
          取消
        </button>
        <button type="button" className="btn btn-primary" autoFocus onClick={() => request.answer(true)}>
          确定
        </button>
      </div>
    </>
  )
}

function FolderPanel({ request }: { request: Extract<DialogRequest, { kind: 'folder' }> }) {
  const [path, setPath] = useState(request.initial)
  const chosen = path.trim()
  return (
    <form
      className="dialog-form"
      onSubmit={(e) => {
        e.preventDefault()
        if (chosen) request.answer(chosen)
      }}
    >
      <div className="panel-title">{request.title}</div>
      <input
        className="input mono"
        aria-label="目录路径"
        placeholder="/home/…"
        value={path}
        autoFocus
        onChange={(e) => setPath(e.target.value)}
      />
      <div className="panel-actions">
        <button type="button" className="btn btn-secondary" onClick={() => request.answer(null)}>
          取消
        </button>
        <button type="submit" className="btn btn-primary" disabled={!chosen}>
          确定
        </button>
      </div>
    </form>
  )
}

export function DialogHost() {
  const request = useDialogStore((s) => s.current)
  if (!request) return null
  const cancel = () => (request.kind === 'confirm' ? request.answer(false) : request.answer(null))
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Escape') cancel()
  }
  return (
    <div className="overlay" onKeyDown={onKeyDown}>
      <div className="panel" role="dialog" aria-modal="true" aria-label={request.title}>
        {request.kind === 'confirm' ? <ConfirmPanel request={request} /> : <FolderPanel request={request} />}
      </div>
    </div>
  )
}
