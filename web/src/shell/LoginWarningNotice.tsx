import { useAuthStore } from '../stores/auth'

// A login that the client could not store: it holds until a restart only.
export function LoginWarningNotice() {
  const warning = useAuthStore((s) => s.loginWarning)
  const dismiss = useAuthStore((s) => s.dismissLoginWarning)
  if (warning === null) return null
  return (
    <button type="button" className="engine-notice login-warning-notice" role="alert" title="点击关闭" onClick={dismiss}>
      ⚠ {warning}
    </button>
  )
}
