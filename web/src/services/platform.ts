// Shell facilities the pages use besides the commands: the deep link that
// started the application and the system browser.
import { invoke } from '../bridge'
import { chooseFolder } from './dialogs'

// The URLs of the deep link that started the application (or arrived last),
// or null before any.
export function currentDeepLinks(): Promise<string[] | null> {
  return invoke<string[] | null>('deep_link_get_current')
}

// Opens an http(s) URL in the system browser.
export function openUrl(url: string): Promise<void> {
  return invoke<void>('opener_open_url', { url })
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
