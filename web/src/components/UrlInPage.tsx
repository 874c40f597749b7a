import { QRCodeCanvas } from 'qrcode.react'

// A URL the page opened itself: a link for a browser that blocked the new
// tab and, for a code to scan with the phone, its QR code.
export function UrlInPage({ url, qrLabel }: { url: string; qrLabel?: string }) {
  return (
    <div className="url-in-page">
      {qrLabel && (
        <div className="qr-ground">
          <QRCodeCanvas value={url} size={200} level="L" boostLevel marginSize={1} bgColor="#ffffff" fgColor="#000000" aria-label={qrLabel} role="img" />
        </div>
      )}
      <a className="link" href={url} target="_blank" rel="noopener noreferrer">
        未自动打开？点此在新标签页打开
      </a>
    </div>
  )
}
