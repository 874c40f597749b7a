import { LoginScreen } from '../login/LoginScreen'
import { useAuthStore } from '../stores/auth'
import { useShellStore } from '../stores/shell'
import { ForcedUpdateScreen } from './ForcedUpdateScreen'
import { LinkNotice } from './LinkNotice'
import { MainLayout } from './MainLayout'

function Screen() {
  const loggedIn = useAuthStore((s) => s.loggedIn)
  const forced = useShellStore((s) => s.forcedUpdate !== null)
  if (!loggedIn) return <LoginScreen />
  if (forced) return <ForcedUpdateScreen />
  return <MainLayout />
}

export function App() {
  return (
    <>
      <Screen />
      <LinkNotice />
    </>
  )
}
