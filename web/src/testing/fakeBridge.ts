// A stand-in for the native side in store tests: commands answer from a
// table the test sets, events are emitted by hand.
//
//   vi.mock('../bridge', async (real) => ({ ...(await real()), ...(await import('../testing/fakeBridge')).bridgeFns }))
import { vi } from 'vitest'

type Answer = (args: Record<string, unknown>) => unknown
type Listener = (payload: unknown) => void

export interface Call {
  name: string
  args: Record<string, unknown>
}

// Shared by every copy of this module, so tests that reset the module
// registry still drive the bridge their fresh stores use.
interface Shared {
  answers: Record<string, Answer>
  listeners: Map<string, Set<Listener>>
  journal: string[]
  calls: Call[]
}
const shared: Shared = ((globalThis as { __fakeBridge?: Shared }).__fakeBridge ??= {
  answers: {},
  listeners: new Map(),
  journal: [],
  calls: [],
})
const listeners = shared.listeners
// Everything in the order it happened: "invoke NAME" and "listen EVENT".
export const journal = shared.journal
export const calls = shared.calls

export const invoke = vi.fn(async (name: string, args: Record<string, unknown> = {}) => {
  journal.push(`invoke ${name}`)
  calls.push({ name, args })
  const answer = shared.answers[name]
  if (!answer) throw { message: `command ${name} not found` }
  return answer(args)
})

export const listen = vi.fn((event: string, callback: Listener) => {
  journal.push(`listen ${event}`)
  let set = listeners.get(event)
  if (!set) listeners.set(event, (set = new Set()))
  set.add(callback)
  return () => {
    listeners.get(event)?.delete(callback)
  }
})

type LinkCallback = (state: string, reopened: boolean) => void
const linkListeners = ((globalThis as { __fakeLink?: Set<LinkCallback> }).__fakeLink ??= new Set())
let link = 'connecting'

export const linkState = () => link
export const onLinkState = (callback: LinkCallback) => {
  linkListeners.add(callback)
  return () => linkListeners.delete(callback)
}

// Moves the page's link to the client, as the real bridge reports it.
export function setLink(state: string, reopened = false): void {
  link = state
  for (const callback of [...linkListeners]) callback(state, reopened)
}

export const bridgeFns = { invoke, listen, linkState, onLinkState }

// Sets how commands answer; a thrown value is the command's failure.
export function answer(table: Record<string, Answer>): void {
  shared.answers = { ...shared.answers, ...table }
}

export function fails(message: string): Answer {
  return () => {
    throw { message }
  }
}

export function emit(event: string, payload: unknown): void {
  for (const callback of [...(listeners.get(event) ?? [])]) callback(payload)
}

export function listenerCount(event: string): number {
  return listeners.get(event)?.size ?? 0
}

export function callsOf(name: string): Call[] {
  return calls.filter((c) => c.name === name)
}

export function resetBridge(): void {
  shared.answers = {}
  linkListeners.clear()
  link = 'connecting'
  listeners.clear()
  journal.length = 0
  calls.length = 0
  invoke.mockClear()
  listen.mockClear()
}

// A promise the test settles by hand.
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void
  let reject!: (reason: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

// Lets pending promise callbacks run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve()
}
