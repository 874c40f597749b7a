import type { PageId } from './pageIds'

// What the shell hands every page.
export interface PageProps {
  navigate: (page: PageId) => void
}
