// Tints of record colours ("#" and six hexadecimal digits). A colour text that is not one reads
// as the accent colour.
export function hexToRgba(color: string, alpha: number): string {
  const hex = color.startsWith('#') ? color.slice(1) : color;
  const a = String(alpha);
  if (/^[0-9a-fA-F]{6}$/.test(hex)) {
    const r = parseInt(hex.slice(0, 2), 16);
    const g = parseInt(hex.slice(2, 4), 16);
    const b = parseInt(hex.slice(4, 6), 16);
    return `rgba(${r},${g},${b},${a})`;
  }
  return `rgba(124,156,255,${a})`;
}
