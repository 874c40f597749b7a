// The two blurred discs behind a screen: accent blue at the top left, cyan
// at the bottom right.
export function BackgroundDiscs() {
  return (
    <>
      <div className="bg-disc bg-disc-blue" aria-hidden="true" />
      <div className="bg-disc bg-disc-cyan" aria-hidden="true" />
    </>
  )
}
