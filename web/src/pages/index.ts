// The six pages in sidebar order, with their labels and icons.
import type { ComponentType } from 'react'
import { BadgeJapaneseYen, Cpu, House, MessageSquare, Settings, User, type LucideIcon } from 'lucide-react'
import { AccountPage } from './account/AccountPage'
import { WithdrawalsPage } from './earnings/WithdrawalsPage'
import { FeedbackPage } from './feedback/FeedbackPage'
import { HomePage } from './home/HomePage'
import { ModelsPage } from './models/ModelsPage'
import type { PageId } from './pageIds'
import { SettingsPage } from './settings/SettingsPage'
import type { PageProps } from './types'

export interface PageEntry {
  id: PageId
  label: string
  icon: LucideIcon
  component: ComponentType<PageProps>
}

export const pages: readonly PageEntry[] = [
  { id: 'home', label: '首页', icon: House, component: HomePage },
  { id: 'settings', label: '设置', icon: Settings, component: SettingsPage },
  { id: 'models', label: '模型', icon: Cpu, component: ModelsPage },
  { id: 'earnings', label: '提现', icon: BadgeJapaneseYen, component: WithdrawalsPage },
  { id: 'account', label: '账户', icon: User, component: AccountPage },
  { id: 'feedback', label: '反馈', icon: MessageSquare, component: FeedbackPage },
]

export function pageEntry(id: PageId): PageEntry {
  return pages.find((p) => p.id === id) ?? pages[0]
}
