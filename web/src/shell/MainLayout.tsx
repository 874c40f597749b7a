import { BackgroundDiscs } from '../components/BackgroundDiscs'
import { DialogHost } from '../components/DialogHost'
import { pageEntry } from '../pages'
import { useShellStore } from '../stores/shell'
import { useUpdateStore } from '../stores/update'
import { EngineUpgradedNotice } from './EngineUpgradedNotice'
import { LoginWarningNotice } from './LoginWarningNotice'
import { Sidebar } from './Sidebar'
import { UpdateDialog } from './UpdateDialog'

function CurrentPage() {
  const page = useShellStore((s) => s.page)
  const navigate = useShellStore((s) => s.navigate)
  const Page = pageEntry(page).component
  // A page is created when chosen and discarded when left.
  return <Page key={page} navigate={navigate} />
}

export function MainLayout() {
  const dialogShown = useUpdateStore((s) => s.modalOpen && s.pendingUpdate !== null)
  return (
    <div className="main-layout">
      <Sidebar />
      <main className="main-area">
        <BackgroundDiscs />
        <div className="main-scroll">
          <LoginWarningNotice />
          <EngineUpgradedNotice />
          <CurrentPage />
        </div>
      </main>
      {dialogShown && <UpdateDialog />}
      <DialogHost />
    </div>
  )
}
