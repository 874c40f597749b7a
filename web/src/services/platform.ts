// Shell facilities the pages use besides the commands: the deep link that
// started the application and the system browser.
import { invoke } from '../bridge'
import { chooseFolder } from './dialogs'

// The URLs of the deep link that started the application (or arrived last),
// or null before any.
export function currentDeepLinks(): Promise<string[] | null> {
  return invoke<string[] | null>('deep_link_get_current')
}

// Opens an http(s) URL in the system browser. A client without a window
// (headless, this page in a browser of its own) opens nothing: the page opens
// the URL in a new tab itself and resolves true, so the caller shows it too,
// for a browser that blocked the tab.
export async function openUrl(url: string): Promise<boolean> {
  const answer = await invoke<{ opened: boolean } | null>('opener_open_url', { url })
  if (answer?.opened !== false) return false
  window.open(url, '_blank', 'noopener,noreferrer')
  return true
}

// A code to scan stays a code on the desktop; headless the page also opens
// the URL in a new tab of its own browser and resolves true, so the caller
// shows the link too, for a browser that blocked the tab.
export async function openInPageWhenHeadless(url: string): Promise<boolean> {
  if (!(await invoke<boolean>('opener_opens_in_page'))) return false
  window.open(url, '_blank', 'noopener,noreferrer')
  return true
}

// The folder chooser: the window's native one; where the page has no window
// (a browser on a headless client) the path is asked for in the page.
export async function chooseEngineFolder(title: string, initial: string): Promise<string | null> {
  try {
    return await invoke<string | null>('dialog_choose_folder', { title })
  } catch {
    return chooseFolder(title, initial)
  }
}
