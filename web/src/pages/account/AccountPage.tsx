import { useCallback, useEffect, useState, type ReactNode } from 'react'
import { useShallow } from 'zustand/react/shallow'
import { invoke } from '../../bridge'
import { Badge, type Tone } from '../../components/Badge'
import { Section } from '../../components/Section'
import { UrlInPage } from '../../components/UrlInPage'
import { confirmWarning } from '../../services/dialogs'
import { openUrl } from '../../services/platform'
import { SUPPLIER_ROLE, useAuthStore } from '../../stores/auth'
import { BIND_VALID_SECONDS, PayoutBindDialog, PROFILE_POLL_MS } from '../earnings/PayoutBindDialog'
import { PageTitle } from '../PageTitle'
import type { PageProps } from '../types'
import { Avatar } from './Avatar'
import { PhoneBindDialog } from './PhoneBindDialog'

const NOTICE_MS = 3000

function BindingCard({ title, badge, line, children }: { title: string; badge?: [string, Tone]; line?: string; children?: ReactNode }) {
  return (
    <div className="card binding-card">
      <div className="binding-text">
        <div className="binding-title">
          <span>{title}</span>
          {badge && <Badge tone={badge[1]}>{badge[0]}</Badge>}
        </div>
        {line && <div className="binding-line">{line}</div>}
      </div>
      <div className="binding-action">{children}</div>
    </div>
  )
}

function AccountInfo({ totalEarned }: { totalEarned: number | null }) {
  const profile = useAuthStore((s) => s.profile)
  return (
    <div className="card account-card">
      <Avatar url={profile?.avatarUrl ?? null} phone={profile?.phone ?? null} />
      <div className="account-who">
        <div className="mono account-name">{profile?.phone || profile?.nickname || '—'}</div>
        <div className="text-secondary">{profile?.nickname || '—'}</div>
      </div>
      <div className="account-earned">
        <div className="figure gradient-text">{totalEarned !== null ? `¥ ${totalEarned.toFixed(6)}` : '¥ —'}</div>
        <div className="figure-label">累计收益</div>
      </div>
    </div>
  )
}

// A WeChat binding this page opened in another tab of the browser (headless):
// no deep link comes back from there, so the profile is read again whenever
// the page regains focus and every few seconds while the binding URL is
// valid, until the badge turns bound.
function useBindingInPage(wechatBound: boolean) {
  const fetchProfile = useAuthStore((s) => s.fetchProfile)
  const [url, setUrl] = useState<string | null>(null)

  useEffect(() => {
    if (url === null) return
    if (wechatBound) {
      setUrl(null)
      return
    }
    const read = () => void fetchProfile()
    const onVisible = () => document.visibilityState === 'visible' && read()
    const poll = setInterval(read, PROFILE_POLL_MS)
    const expiry = setTimeout(() => setUrl(null), BIND_VALID_SECONDS * 1000)
    window.addEventListener('focus', read)
    document.addEventListener('visibilitychange', onVisible)
    return () => {
      clearInterval(poll)
      clearTimeout(expiry)
      window.removeEventListener('focus', read)
      document.removeEventListener('visibilitychange', onVisible)
    }
  }, [url, wechatBound, fetchProfile])

  return { url, setUrl }
}

function WechatLoginAction({
  wechatBound,
  phoneBound,
  onOpenedInPage,
}: {
  wechatBound: boolean
  phoneBound: boolean
  onOpenedInPage: (url: string) => void
}) {
  const { wechatUnbind, wechatBindUrl } = useAuthStore(useShallow((s) => ({ wechatUnbind: s.wechatUnbind, wechatBindUrl: s.wechatBindUrl })))
  if (wechatBound && !phoneBound) return null
  if (wechatBound) {
    const unbind = async () => {
      if (!(await confirmWarning('确认解绑', '确定解绑微信？解绑后微信扫码登录将失效，仍可用手机号验证码登录'))) return
      await wechatUnbind().catch((e) => console.warn('微信登录解绑失败', e))
    }
    return (
      <button type="button" className="btn btn-danger" onClick={() => void unbind()}>
        解绑
      </button>
    )
  }
  const bind = async () => {
    try {
      const url = await wechatBindUrl(SUPPLIER_ROLE)
      if (await openUrl(url)) onOpenedInPage(url)
    } catch (e) {
      console.warn('获取微信绑定地址失败', e)
    }
  }
  return (
    <button type="button" className="btn btn-secondary" onClick={() => void bind()}>
      绑定
    </button>
  )
}

function PayoutAction({ status, onBind }: { status: string | null; onBind: () => void }) {
  const wechatPayUnbind = useAuthStore((s) => s.wechatPayUnbind)
  if (status === 'active') {
    const unbind = async () => {
      if (!(await confirmWarning('确认解绑', '确定解绑提现账户？解绑后无法提现到微信零钱，仍可重新绑定'))) return
      await wechatPayUnbind().catch((e) => console.warn('提现账户解绑失败', e))
    }
    return (
      <button type="button" className="btn btn-danger" onClick={() => void unbind()}>
        解绑
      </button>
    )
  }
  return (
    <button type="button" className="btn btn-secondary" onClick={onBind}>
      {status === 'pending' ? '重新扫码' : '绑定'}
    </button>
  )
}

function payoutBadge(status: string | null): [string, Tone] {
  if (status === 'active') return ['已绑定', 'success']
  if (status === 'pending') return ['待完成', 'warning']
  return ['未绑定', 'muted']
}

export function AccountPage(_props: PageProps) {
  const { profile, phoneBindGuide, fetchProfile, logout } = useAuthStore(
    useShallow((s) => ({ profile: s.profile, phoneBindGuide: s.phoneBindGuide, fetchProfile: s.fetchProfile, logout: s.logout })),
  )
  const [phoneOpened, setPhoneOpened] = useState(false)
  const [payoutOpened, setPayoutOpened] = useState(false)
  const [notice, setNotice] = useState(false)
  const [totalEarned, setTotalEarned] = useState<number | null>(null)

  useEffect(() => {
    void fetchProfile()
    invoke<{ totalEarned: number }>('get_earnings_summary').then(
      (s) => setTotalEarned(Number(s.totalEarned)),
      () => {},
    )
  }, [fetchProfile])

  useEffect(() => {
    if (!notice) return
    const timer = setTimeout(() => setNotice(false), NOTICE_MS)
    return () => clearTimeout(timer)
  }, [notice])

  const phoneBound = profile?.phoneBound === true
  const phoneDialogOpen = phoneOpened || (phoneBindGuide && !phoneBound)
  const closePhone = useCallback(() => {
    setPhoneOpened(false)
    useAuthStore.setState({ phoneBindGuide: false })
  }, [])
  const closePayout = useCallback(() => setPayoutOpened(false), [])
  const phoneBoundDone = useCallback(() => setNotice(true), [])
  const payoutStatus = profile?.wechatPayStatus ?? null
  const wechatBinding = useBindingInPage(profile?.wechatBound === true)

  return (
    <section className="page owner-page">
      <PageTitle>账户</PageTitle>
      <Section label="账户信息">
        <AccountInfo totalEarned={totalEarned} />
      </Section>
      <Section label="账号管理">
        <div className="binding-list">
          <BindingCard title="登录手机" badge={phoneBound ? ['已绑定', 'success'] : ['未绑定', 'muted']} line="绑定手机号后方可提现收益">
            {phoneBound ? (
              <span className="mono">{profile?.phone}</span>
            ) : (
              <button type="button" className="btn btn-secondary" onClick={() => setPhoneOpened(true)}>
                绑定
              </button>
            )}
          </BindingCard>
          <BindingCard
            title="微信登录"
            badge={profile?.wechatBound ? ['已绑定', 'success'] : ['未绑定', 'muted']}
            line="用于扫码登录"
          >
            <WechatLoginAction
              wechatBound={profile?.wechatBound === true}
              phoneBound={phoneBound}
              onOpenedInPage={wechatBinding.setUrl}
            />
          </BindingCard>
          {wechatBinding.url !== null && (
            <div className="card binding-in-page">
              <div className="text-secondary">请使用微信扫描二维码完成绑定，完成后此处自动更新</div>
              <UrlInPage url={wechatBinding.url} qrLabel="微信绑定二维码" />
            </div>
          )}
          <BindingCard title="提现账户" badge={payoutBadge(payoutStatus)} line="用于提现到微信零钱，扫一次码完成绑定与收款授权">
            <PayoutAction status={payoutStatus} onBind={() => setPayoutOpened(true)} />
          </BindingCard>
          <BindingCard title="退出登录">
            <button type="button" className="btn btn-danger" onClick={() => void logout().catch(() => {})}>
              退出
            </button>
          </BindingCard>
        </div>
      </Section>
      {phoneDialogOpen && <PhoneBindDialog onClose={closePhone} onSuccess={phoneBoundDone} />}
      {payoutOpened && <PayoutBindDialog onClose={closePayout} />}
      {notice && (
        <div className="toast box box-success" role="status">
          手机号绑定成功
        </div>
      )}
    </section>
  )
}
