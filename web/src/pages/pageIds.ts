export type PageId = 'home' | 'settings' | 'models' | 'earnings' | 'account' | 'feedback'
