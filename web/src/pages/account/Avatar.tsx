import { useState } from 'react'

// The avatar image, or the phone's last four characters when there is none
// or it fails to load.
export function Avatar({ url, phone }: { url: string | null; phone: string | null }) {
  const [failedUrl, setFailedUrl] = useState<string | null>(null)
  const showImage = !!url && failedUrl !== url
  return (
    <div className="avatar-ring">
      <div className="avatar">
        {showImage ? (
          <img src={url} alt="头像" onError={() => setFailedUrl(url)} />
        ) : (
          <span className="avatar-text mono">{phone ? phone.slice(-4) : '—'}</span>
        )}
      </div>
    </div>
  )
}
