// The plain React page bench/window-memory.mjs holds the client's page
// against: one component, built by the front end's own Vite and React.
import { StrictMode, useEffect } from 'react'
import { createRoot } from 'react-dom/client'

function Page() {
  // Tells the bench that the page has rendered.
  useEffect(() => void fetch('./rendered', { method: 'POST' }), [])
  return (
    <main>
      <h1>A plain React page</h1>
      <p>One component, nothing else.</p>
    </main>
  )
}

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <Page />
  </StrictMode>,
)
