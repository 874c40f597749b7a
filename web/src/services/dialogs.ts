// The confirmation and folder dialogs. The page runs in a browser as well as
// in the window, so both are drawn in the page: one at a time, answered
// through a promise as a native dialog would be.
import { create } from 'zustand'

export type DialogRequest =
  | { kind: 'confirm'; title: string; message: string; answer: (ok: boolean) => void }
  | { kind: 'folder'; title: string; initial: string; answer: (path: string | null) => void }

interface DialogState {
  current: DialogRequest | null
}

export const useDialogStore = create<DialogState>()(() => ({ current: null }))

function show(request: DialogRequest): void {
  // A dialog still open is answered as cancelled.
  const open = useDialogStore.getState().current
  if (open?.kind === 'confirm') open.answer(false)
  else if (open?.kind === 'folder') open.answer(null)
  useDialogStore.setState({ current: request })
}

function close(): void {
  useDialogStore.setState({ current: null })
}

// A warning with OK and Cancel; true when OK was chosen.
export function confirmWarning(title: string, message: string): Promise<boolean> {
  return new Promise((resolve) =>
    show({
      kind: 'confirm',
      title,
      message,
      answer: (ok) => {
        close()
        resolve(ok)
      },
    }),
  )
}

// One folder; null when the user cancelled.
export function chooseFolder(title: string, initial: string): Promise<string | null> {
  return new Promise((resolve) =>
    show({
      kind: 'folder',
      title,
      initial,
      answer: (path) => {
        close()
        resolve(path)
      },
    }),
  )
}
