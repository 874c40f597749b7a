// The page's link to the client, for the notice shown while it is not open.
import { create } from 'zustand'
import { linkState, onLinkState, type LinkState } from '../bridge'

export const useLinkStore = create<{ state: LinkState }>()(() => ({ state: 'connecting' }))

// Follows the bridge from now on; `onReopened` runs each time the link comes
// back after it had been lost.
export function followLink(onReopened: () => void): void {
  useLinkStore.setState({ state: linkState() })
  onLinkState((state, reopened) => {
    useLinkStore.setState({ state })
    if (reopened) onReopened()
  })
}
