import { MessageSquare } from 'lucide-react'
import { useEffect } from 'react'
import { useShallow } from 'zustand/react/shallow'
import { DangerBox } from '../../components/Boxes'
import { MAX_FEEDBACK_CHARS, useFeedbackStore, type FeedbackItem } from '../../stores/feedback'
import { PageTitle } from '../PageTitle'
import type { PageProps } from '../types'
import { feedbackTime } from './feedbackTime'

function InputCard() {
  const s = useFeedbackStore(
    useShallow((s) => ({
      text: s.text,
      submitting: s.submitting,
      success: s.success,
      error: s.error,
      logOffered: s.logOffered,
      logDir: s.logDir,
    })),
  )
  const a = useFeedbackStore(
    useShallow((s) => ({
      setText: s.setText,
      submit: s.submit,
      openLogDir: s.openLogDir,
      clearError: s.clearError,
      clearSuccess: s.clearSuccess,
    })),
  )
  return (
    <div className="card feedback-card">
      <textarea
        className="input feedback-text"
        rows={4}
        maxLength={MAX_FEEDBACK_CHARS}
        placeholder="请描述你遇到的问题或建议…"
        aria-label="反馈内容"
        value={s.text}
        onChange={(e) => a.setText(e.target.value)}
      />
      <div className="feedback-line">
        <span className="mono text-muted">
          {s.text.length}/{MAX_FEEDBACK_CHARS}
        </span>
        <button type="button" className="btn btn-primary" disabled={s.text.trim() === '' || s.submitting} onClick={() => void a.submit()}>
          {s.submitting ? '提交中…' : '提交反馈'}
        </button>
      </div>
      {s.logOffered && (
        <div className="feedback-log">
          <span className="text-secondary">如需协助排障，可打开日志目录，将日志文件一并发给我们</span>
          <button type="button" className="btn btn-secondary" onClick={() => void a.openLogDir()}>
            打开日志目录
          </button>
        </div>
      )}
      {s.logOffered && s.logDir !== null && (
        <label className="feedback-log-dir">
          <span className="text-secondary">日志目录（在运行客户端的机器上）</span>
          <input className="input mono" readOnly value={s.logDir} onFocus={(e) => e.target.select()} />
        </label>
      )}
      {s.error !== null && <DangerBox text={s.error} onDismiss={a.clearError} />}
      {s.success && (
        <div className="box box-success clickable" role="status" onClick={a.clearSuccess}>
          感谢反馈，我们已收到
        </div>
      )}
    </div>
  )
}

function HistoryTable({ items }: { items: FeedbackItem[] }) {
  return (
    <table className="feedback-table">
      <thead>
        <tr>
          <th>反馈内容</th>
          <th className="col-version">版本</th>
          <th className="col-time">提交时间</th>
        </tr>
      </thead>
      <tbody>
        {items.map((item, i) => (
          <tr key={i}>
            <td className="feedback-content">{item.content}</td>
            <td className="col-version mono">{item.clientVersion ? `v${item.clientVersion}` : '—'}</td>
            <td className="col-time mono">{feedbackTime(item.createdAt)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  )
}

function HistoryCard() {
  const history = useFeedbackStore((s) => s.history)
  return (
    <div className="card feedback-card">
      <div className="feedback-head">
        <span className="accent-tile">
          <MessageSquare size={16} aria-hidden="true" />
        </span>
        <span className="feedback-title">我的反馈</span>
      </div>
      {history.length === 0 ? (
        <div className="feedback-empty">
          <div className="accent-disc">
            <MessageSquare size={24} aria-hidden="true" />
          </div>
          <div>暂无反馈记录</div>
          <div className="text-muted">提交过的反馈会显示在这里</div>
        </div>
      ) : (
        <HistoryTable items={history} />
      )}
    </div>
  )
}

export function FeedbackPage(_props: PageProps) {
  useEffect(() => {
    void useFeedbackStore.getState().enter()
  }, [])
  return (
    <section className="page owner-page">
      <PageTitle>反馈</PageTitle>
      <InputCard />
      <HistoryCard />
    </section>
  )
}
