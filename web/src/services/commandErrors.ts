// The text a page shows for a failed command. A command this client does not
// have yet answers the bridge's "command … not found"; errorText turns that
// into the one user text.
import { UNSUPPORTED_TEXT, errorText } from '../bridge'

export const UNAVAILABLE_TEXT = UNSUPPORTED_TEXT

export function pageErrorText(error: unknown): string {
  return errorText(error)
}
