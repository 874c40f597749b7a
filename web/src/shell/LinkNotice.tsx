import { useLinkStore } from '../stores/link'

const NOTICES = {
  down: { title: '客户端未运行', text: '无法连接到本机的客户端，它可能已经退出。请启动客户端，页面会自动重新连接。' },
  refused: { title: '页面地址已失效', text: '正在运行的客户端不接受此页面的地址，请打开客户端启动时打印的地址。' },
  'no-token': { title: '页面地址不完整', text: '页面地址缺少启动令牌，请打开客户端启动时打印的地址。' },
} as const

// Covers the page while it cannot reach the client.
export function LinkNotice() {
  const state = useLinkStore((s) => s.state)
  if (state === 'open' || state === 'connecting') return null
  const notice = NOTICES[state]
  return (
    <div className="overlay link-overlay">
      <div className="panel link-panel" role="alertdialog" aria-label={notice.title} data-testid="link-notice">
        <div className="warning-disc" aria-hidden="true">
          ⚠
        </div>
        <div className="panel-title">{notice.title}</div>
        <p className="panel-text">{notice.text}</p>
        {/* Only a client that is gone may come back; a refused page never reconnects. */}
        {state === 'down' && (
          <div className="link-retry">
            <span className="dot dot-info pulse" aria-hidden="true" /> 正在重新连接…
          </div>
        )}
      </div>
    </div>
  )
}
