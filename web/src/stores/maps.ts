// The stores keep per-name flags and records in plain objects, replaced on
// every change so a selector sees a new value.

// A copy of `map` without `key`.
export function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  const { [key]: _dropped, ...rest } = map
  return rest
}
