// Version comparison as the platform and the client both read versions:
// leading lower-case "v"s dropped, three dot-separated unsigned numbers, a
// piece that is not a number counting as 0.

export function versionLessThan(a, b) {
  const x = triple(a);
  const y = triple(b);
  for (let i = 0; i < 3; i++) {
    if (x[i] !== y[i]) return x[i] < y[i];
  }
  return false;
}

function triple(text) {
  const pieces = text.replace(/^v+/, '').split('.');
  return [0, 1, 2].map((i) => {
    const piece = pieces[i] ?? '';
    if (!/^\+?\d*$/.test(piece)) return 0;
    const n = Number(piece.replace('+', '') || '0');
    return n <= 0xffffffff ? n : 0;
  });
}
