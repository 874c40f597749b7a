import { useState, type KeyboardEvent } from 'react'
import { useShallow } from 'zustand/react/shallow'
import { Brand } from '../components/Brand'
import { DangerBox, InfoBox } from '../components/Boxes'
import { UrlInPage } from '../components/UrlInPage'
import { openUrl } from '../services/platform'
import { SUPPLIER_ROLE, useAuthStore } from '../stores/auth'
import { CODE_DIGITS, PHONE_DIGITS, digitsOnly } from './input'
import { useCountdown } from './useCountdown'

const RESEND_SECONDS = 60

function ErrorBox() {
  const error = useAuthStore((s) => s.error)
  // A WeChat failure is shown once, in the WeChat box below.
  const shownBelow = useAuthStore((s) => s.wechatStatus === 'error' && s.wechatMessage !== null && s.wechatMessage === s.error)
  const clearError = useAuthStore((s) => s.clearError)
  return error !== null && !shownBelow ? <DangerBox text={error} onDismiss={clearError} /> : null
}

function WechatLogin() {
  const { loading, wechatStatus, wechatMessage } = useAuthStore(
    useShallow((s) => ({ loading: s.loading, wechatStatus: s.wechatStatus, wechatMessage: s.wechatMessage })),
  )
  const wechatAuthorize = useAuthStore((s) => s.wechatAuthorize)
  const dismissWechatError = useAuthStore((s) => s.dismissWechatError)
  // The authorisation URL when this page had to open it itself (headless).
  const [inPage, setInPage] = useState<string | null>(null)

  const start = async () => {
    setInPage(null)
    try {
      const url = await wechatAuthorize(SUPPLIER_ROLE)
      if (await openUrl(url)) setInPage(url)
    } catch {
      // the store shows the error
    }
  }

  return (
    <>
      {wechatStatus === 'waiting' && <InfoBox>请在浏览器中扫码完成登录…</InfoBox>}
      {wechatStatus === 'waiting' && inPage !== null && <UrlInPage url={inPage} qrLabel="微信登录二维码" />}
      {wechatStatus === 'error' && wechatMessage !== null && <DangerBox text={wechatMessage} onDismiss={dismissWechatError} />}
      <button
        type="button"
        className="btn btn-secondary btn-block"
        disabled={loading || wechatStatus === 'waiting'}
        onClick={() => void start()}
      >
        微信扫码登录
      </button>
    </>
  )
}

export function LoginForm() {
  const [phone, setPhone] = useState('')
  const [code, setCode] = useState('')
  const countdown = useCountdown()
  const loading = useAuthStore((s) => s.loading)
  const sendSms = useAuthStore((s) => s.sendSms)
  const login = useAuthStore((s) => s.login)

  const canSend = phone.length === PHONE_DIGITS && countdown.left === 0 && !loading
  const canLogin = phone !== '' && code !== '' && !loading

  const send = async () => {
    try {
      await sendSms(phone)
      countdown.start(RESEND_SECONDS)
    } catch {
      // the store shows the error
    }
  }
  const submit = () => {
    if (canLogin) login(phone, code).catch(() => {})
  }
  const onCodeKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') submit()
  }

  return (
    <section className="login-right">
      <Brand />
      <ErrorBox />
      <input
        className="input"
        type="tel"
        inputMode="tel"
        placeholder="手机号"
        autoComplete="tel"
        value={phone}
        onChange={(e) => setPhone(digitsOnly(e.target.value, PHONE_DIGITS))}
      />
      <div className="input-row">
        <input
          className="input"
          inputMode="numeric"
          placeholder="验证码"
          autoComplete="one-time-code"
          value={code}
          onChange={(e) => setCode(digitsOnly(e.target.value, CODE_DIGITS))}
          onKeyDown={onCodeKey}
        />
        <button type="button" className="btn btn-secondary send-button" disabled={!canSend} onClick={() => void send()}>
          {countdown.left > 0 ? `${countdown.left}s` : '发送验证码'}
        </button>
      </div>
      <button type="button" className="btn btn-primary btn-block" disabled={!canLogin} onClick={submit}>
        {loading ? '登录中...' : '登录'}
      </button>
      <div className="divider">
        <span>其他方式</span>
      </div>
      <WechatLogin />
    </section>
  )
}
