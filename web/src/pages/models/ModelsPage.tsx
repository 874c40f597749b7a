import { useEffect } from 'react'
import { useShallow } from 'zustand/react/shallow'
import { DangerBox } from '../../components/Boxes'
import { usedVramMb } from '../../models/forecast'
import { MissingEngineBanner } from '../../models/MissingEngineBanner'
import { RunningAndIdleGroups } from '../../models/ProductGroups'
import { downloadBusy, useModelsPageStore } from '../../stores/modelsPage'
import type { CatalogRow } from '../../stores/node'
import { PageTitle } from '../PageTitle'
import type { PageProps } from '../types'
import { CatalogCard } from './CatalogCard'

const DIR_LOCKED = '下载进行中，暂不可修改目录'

function DirectoryRow() {
  const { dir, busy, chooseDir, restoreDefaultDir } = useModelsPageStore(
    useShallow((s) => ({
      dir: s.modelsDir,
      busy: downloadBusy(s.downloads),
      chooseDir: s.chooseDir,
      restoreDefaultDir: s.restoreDefaultDir,
    })),
  )
  const lockedTip = busy ? DIR_LOCKED : undefined
  return (
    <div className="dir-row">
      <span className="dir-label">下载目录</span>
      <div className="dir-box mono" title={dir || undefined} data-testid="models-dir">
        {dir || '未选择'}
      </div>
      <div className="dir-buttons">
        <button type="button" className="btn btn-secondary btn-small" disabled={busy} title={lockedTip} onClick={() => void chooseDir()}>
          选择目录
        </button>
        <button
          type="button"
          className="btn btn-secondary btn-small"
          disabled={busy}
          title={lockedTip}
          onClick={() => void restoreDefaultDir()}
        >
          恢复默认
        </button>
      </div>
    </div>
  )
}

function Catalog() {
  const { rows, refreshing, unloadableOpen, toggleUnloadable } = useModelsPageStore(
    useShallow((s) => ({
      rows: s.rows,
      refreshing: s.refreshing,
      unloadableOpen: s.unloadableOpen,
      toggleUnloadable: s.toggleUnloadable,
    })),
  )
  if (refreshing) return <div className="card card-pad loading-card">加载中...</div>
  if (rows.length === 0) {
    return (
      <div className="card card-pad">
        <div>暂无可用模型目录</div>
        <div className="empty-note">请检查平台 HTTP 地址配置或稍后重试</div>
      </div>
    )
  }
  const usable = rows.filter((r) => r.fit?.verdict !== 'unloadable')
  const running = usable.filter((r) => r.loaded)
  const addable = usable.filter((r) => !r.loaded)
  const unloadable = rows.filter((r) => r.fit?.verdict === 'unloadable')
  const usedMb = usedVramMb(rows, (r) => r.loaded === true)
  const card = (row: CatalogRow) => <CatalogCard key={row.name} row={row} usedMb={usedMb} />
  return (
    <div className="catalog">
      <RunningAndIdleGroups running={running} idle={addable} idleTitle="可加装" card={card} />
      {unloadable.length > 0 && (
        <>
          <button type="button" className="group-header" aria-expanded={unloadableOpen} onClick={toggleUnloadable}>
            <span className={unloadableOpen ? 'toggle-mark open' : 'toggle-mark'}>▸</span> 不建议运行 <b>{unloadable.length}</b> 个
          </button>
          {unloadableOpen && unloadable.map(card)}
        </>
      )}
    </div>
  )
}

export function ModelsPage({ navigate }: PageProps) {
  const { enter, refresh, refreshing, error, clearError } = useModelsPageStore(
    useShallow((s) => ({ enter: s.enter, refresh: s.refresh, refreshing: s.refreshing, error: s.error, clearError: s.clearError })),
  )
  useEffect(() => enter(), [enter])
  return (
    <section className="page models-page">
      <div className="page-head">
        <PageTitle>模型</PageTitle>
        <button type="button" className="btn btn-secondary btn-small" disabled={refreshing} onClick={() => void refresh()}>
          刷新
        </button>
      </div>
      <MissingEngineBanner navigate={navigate} />
      <DirectoryRow />
      {error && <DangerBox text={error} onDismiss={clearError} />}
      <Catalog />
    </section>
  )
}
