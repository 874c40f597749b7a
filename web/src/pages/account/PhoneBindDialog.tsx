import { AlertCircle, Coins, Smartphone } from 'lucide-react'
import { useEffect, useRef, useState } from 'react'
import { useShallow } from 'zustand/react/shallow'
import { pageErrorText } from '../../services/commandErrors'
import { useEscape } from '../../components/useEscape'
import { CODE_DIGITS, PHONE_DIGITS, digitsOnly } from '../../login/input'
import { useCountdown } from '../../login/useCountdown'
import { confirmWarning } from '../../services/dialogs'
import { useAuthStore } from '../../stores/auth'
import { MERGE_HINT, isValidPhone } from './phone'

const RESEND_SECONDS = 60
const FOCUS_DELAY_MS = 60

interface BindError {
  text: string
  merge: boolean
}

function ErrorBox({ error }: { error: BindError }) {
  const logout = useAuthStore((s) => s.logout)
  const switchLogin = async () => {
    const ok = await confirmWarning(
      '切换登录',
      '将退出当前微信账号并回到登录页。请用该手机号登录后，在其账户页绑定微信，即可合并两个账号（含余额）。',
    )
    if (ok) await logout().catch(() => {})
  }
  return (
    <div className="box box-danger bind-error" role="alert">
      <AlertCircle size={16} aria-hidden="true" />
      <span>
        {error.text}
        {error.merge && (
          <>
            ，
            <button type="button" className="link" onClick={() => void switchLogin()}>
              用手机号登录该账号
            </button>
          </>
        )}
      </span>
    </div>
  )
}

export function PhoneBindDialog({ onClose, onSuccess }: { onClose: () => void; onSuccess: () => void }) {
  const [phone, setPhone] = useState('')
  const [code, setCode] = useState('')
  const [error, setError] = useState<BindError | null>(null)
  const [submitting, setSubmitting] = useState(false)
  const { left, start } = useCountdown()
  const { loading, sendSms, bindPhone } = useAuthStore(
    useShallow((s) => ({ loading: s.loading, sendSms: s.sendSms, bindPhone: s.bindPhone })),
  )
  const phoneField = useRef<HTMLInputElement>(null)
  useEscape(onClose)

  useEffect(() => {
    const timer = setTimeout(() => phoneField.current?.focus(), FOCUS_DELAY_MS)
    return () => clearTimeout(timer)
  }, [])

  const phoneValid = isValidPhone(phone)

  const send = async () => {
    try {
      await sendSms(phone)
      setError(null)
      start(RESEND_SECONDS)
    } catch (e) {
      setError({ text: pageErrorText(e), merge: false })
    }
  }

  const confirm = async () => {
    setSubmitting(true)
    try {
      await bindPhone(phone, code)
      setPhone('')
      setCode('')
      setError(null)
      onSuccess()
      onClose()
    } catch (e) {
      const text = pageErrorText(e)
      setError({ text, merge: text.includes(MERGE_HINT) })
    }
    setSubmitting(false)
  }

  return (
    <div className="overlay" onClick={onClose}>
      <div className="panel" role="dialog" aria-modal="true" aria-label="绑定手机号" onClick={(e) => e.stopPropagation()}>
        <div className="accent-disc">
          <Smartphone size={24} aria-hidden="true" />
        </div>
        <h2 className="panel-title">绑定手机号</h2>
        <p className="panel-text">绑定后即可用手机号验证码登录</p>
        <div className="box box-info bind-info">
          <Coins size={16} aria-hidden="true" />
          <span>绑定手机号后方可提现收益 · 手机号验证码登录 · 账号安全找回</span>
        </div>
        <label className="field">
          <span className="field-label">手机号</span>
          <input
            ref={phoneField}
            className="input"
            inputMode="numeric"
            placeholder="请输入手机号"
            value={phone}
            onChange={(e) => setPhone(digitsOnly(e.target.value, PHONE_DIGITS))}
          />
        </label>
        <label className="field">
          <span className="field-label">验证码</span>
          <div className="input-row">
            <input
              className="input"
              inputMode="numeric"
              placeholder="请输入验证码"
              value={code}
              onChange={(e) => setCode(digitsOnly(e.target.value, CODE_DIGITS))}
            />
            <button
              type="button"
              className="btn btn-secondary send-button"
              disabled={!phoneValid || left > 0 || loading}
              onClick={() => void send()}
            >
              {left > 0 ? `${left}s` : '发送验证码'}
            </button>
          </div>
        </label>
        {error && <ErrorBox error={error} />}
        <div className="panel-actions">
          <button type="button" className="btn btn-secondary" onClick={onClose}>
            稍后再说
          </button>
          <button
            type="button"
            className="btn btn-primary"
            disabled={!phoneValid || code.length !== CODE_DIGITS || submitting || loading}
            onClick={() => void confirm()}
          >
            {submitting ? '绑定中…' : '确认绑定'}
          </button>
        </div>
      </div>
    </div>
  )
}
