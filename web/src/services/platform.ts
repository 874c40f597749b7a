// Shell facilities the pages use besides the commands: the deep link that
// started the application and the system browser.
import { invoke } from '../bridge'

// The URLs of the deep link that started the application (or arrived last),
// or null before any.
export function currentDeepLinks(): Promise<string[] | null> {
  return invoke<string[] | null>('deep_link_get_current')
}

// Opens an http(s) URL in the system browser.
export function openUrl(url: string): Promise<void> {
  return invoke<void>('opener_open_url', { url })
}

// A warning question with OK and Cancel; true when OK was chosen. The page's
// own dialog of the browser (or web view) serves as the confirmation.
export function confirmWarning(title: string, text: string): Promise<boolean> {
  return Promise.resolve(window.confirm(`${title}\n\n${text}`))
}

// The native folder chooser (one directory); null when the user cancels.
export function chooseFolder(title: string): Promise<string | null> {
  return invoke<string | null>('dialog_choose_folder', { title })
}
