// The text a page shows for a failed command. A command this client does not
// have yet would otherwise surface as the bridge's English "command … not found".
import { errorText } from '../bridge'

export const UNAVAILABLE_TEXT = '当前客户端版本暂不支持此功能'

export function pageErrorText(error: unknown): string {
  const text = errorText(error)
  return /^command \S+ not found$/.test(text) ? UNAVAILABLE_TEXT : text
}
