// The benchmarks' command-line options: `--name value` and `--flag`.
const args = process.argv.slice(2)

export function option(name, fallback) {
  const at = args.indexOf(name)
  return at >= 0 ? args[at + 1] : fallback
}

export const flag = (name) => args.includes(name)
