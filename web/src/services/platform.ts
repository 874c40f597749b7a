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
