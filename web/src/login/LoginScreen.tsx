import { LeftPanel } from './LeftPanel'
import { LoginForm } from './LoginForm'

export function LoginScreen() {
  return (
    <div className="login-screen">
      <div className="login-disc login-disc-blue" aria-hidden="true" />
      <div className="login-disc login-disc-cyan" aria-hidden="true" />
      <div className="card login-card">
        <LeftPanel />
        <LoginForm />
      </div>
    </div>
  )
}
