import { QRCodeCanvas } from 'qrcode.react'
import { useCallback, useEffect, useRef, useState } from 'react'
import { pageErrorText } from '../../services/commandErrors'
import { SUPPLIER_ROLE, useAuthStore } from '../../stores/auth'
import { UrlInPage } from '../../components/UrlInPage'
import { useEscape } from '../../components/useEscape'
import { openInPageWhenHeadless } from '../../services/platform'

export const BIND_VALID_SECONDS = 240
export const PROFILE_POLL_MS = 3000

export function mmss(seconds: number): string {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`
}

// One binding attempt: the URL, its countdown and the profile poll, all
// restarted by `start` and stopped when the dialog goes.
function useBinding() {
  const wechatPayBindUrl = useAuthStore((s) => s.wechatPayBindUrl)
  const fetchProfile = useAuthStore((s) => s.fetchProfile)
  const [url, setUrl] = useState<string | null>(null)
  const [inPage, setInPage] = useState(false)
  const [error, setError] = useState<string | null>(null)
  const [expired, setExpired] = useState(false)
  const [left, setLeft] = useState(BIND_VALID_SECONDS)
  const timers = useRef<ReturnType<typeof setInterval>[]>([])
  const attempt = useRef(0)

  const stop = useCallback(() => {
    for (const t of timers.current) clearInterval(t)
    timers.current = []
  }, [])

  const start = useCallback(async () => {
    const mine = ++attempt.current
    stop()
    setError(null)
    setExpired(false)
    setUrl(null)
    setInPage(false)
    setLeft(BIND_VALID_SECONDS)
    let remaining = BIND_VALID_SECONDS
    const countdown = setInterval(() => {
      remaining -= 1
      setLeft(remaining)
      if (remaining <= 0) {
        stop()
        setExpired(true)
      }
    }, 1000)
    const poll = setInterval(() => void fetchProfile(), PROFILE_POLL_MS)
    timers.current = [countdown, poll]
    try {
      const bindUrl = await wechatPayBindUrl(SUPPLIER_ROLE)
      if (mine !== attempt.current) return
      setUrl(bindUrl)
      const opened = await openInPageWhenHeadless(bindUrl).catch(() => false)
      if (mine === attempt.current) setInPage(opened)
    } catch (e) {
      if (mine === attempt.current) setError(pageErrorText(e))
    }
  }, [fetchProfile, stop, wechatPayBindUrl])

  useEffect(() => {
    void start()
    return () => {
      attempt.current += 1
      stop()
    }
  }, [start, stop])

  return { url, inPage, error, expired, left, start, stop }
}

export function PayoutBindDialog({ onClose }: { onClose: () => void }) {
  const { url, inPage, error, expired, left, start, stop } = useBinding()
  const active = useAuthStore((s) => s.profile?.wechatPayStatus === 'active')
  // Only a change to active counts: a profile read before the dialog opened
  // may still say active after an unbinding elsewhere.
  const seenInactive = useRef(false)
  useEscape(onClose)

  useEffect(() => {
    if (!active) {
      seenInactive.current = true
      return
    }
    if (!seenInactive.current) return
    stop()
    onClose()
  }, [active, onClose, stop])

  let body
  if (error !== null) {
    body = (
      <>
        <div className="text-danger">获取绑定二维码失败：{error}</div>
        <button type="button" className="btn btn-secondary" onClick={() => void start()}>
          重试
        </button>
      </>
    )
  } else if (expired) {
    body = (
      <>
        <div className="text-warning">二维码已过期</div>
        <button type="button" className="btn btn-secondary" onClick={() => void start()}>
          刷新二维码
        </button>
      </>
    )
  } else {
    body = (
      <>
        <div className="qr-ground">
          {url !== null ? (
            <QRCodeCanvas value={url} size={200} level="L" boostLevel marginSize={1} bgColor="#ffffff" fgColor="#000000" aria-label="绑定二维码" role="img" />
          ) : (
            <div className="qr-placeholder">加载中…</div>
          )}
        </div>
        {url !== null && inPage && <UrlInPage url={url} />}
        <div className="mono qr-time">
          二维码 {mmss(left)} 内有效，
          <button type="button" className="link" onClick={() => void start()}>
            刷新
          </button>
        </div>
      </>
    )
  }

  return (
    <div className="overlay" onClick={onClose}>
      <div className="panel bind-panel" role="dialog" aria-modal="true" aria-label="绑定提现账户" onClick={(e) => e.stopPropagation()}>
        <h2 className="panel-title">绑定提现账户</h2>
        <p className="panel-text">请使用微信扫描下方二维码，完成绑定并确认收款授权（仅需一次，后续提现自动到账）</p>
        <div className="bind-body">{body}</div>
        <div className="panel-actions">
          <button type="button" className="btn btn-secondary" onClick={onClose}>
            取消
          </button>
        </div>
      </div>
    </div>
  )
}
