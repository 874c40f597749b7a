import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import { App } from './shell/App'
import { startShell } from './shell/start'
import './styles/fonts.css'
import './styles/theme.css'
import './styles/pages.css'
import './styles/account-pages.css'

startShell()

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
)
