import { Brand } from '../components/Brand'

const points = [
  ['自动接单', '节点在线即接任务，无需值守'],
  ['按量结算', '收益按实际用量计算，明细可查'],
  ['随时停止', '一键下线，不影响日常使用'],
] as const

// The pitch beside the form; only on wide windows.
export function LeftPanel() {
  return (
    <aside className="login-left" data-testid="login-left">
      <div className="pill">
        <span className="dot dot-info pulse" aria-hidden="true" />
        <span className="mono">SUPPLIER NODE</span>
      </div>
      <Brand />
      <div>
        <h2 className="headline gradient-text">
          闲置 GPU
          <br />
          睡觉也在赚钱
        </h2>
        <p className="text-secondary">把闲置显卡接入Velmorastic网络，自动承接推理任务</p>
      </div>
      <ul className="login-points">
        {points.map(([name, text]) => (
          <li key={name}>
            <span className="check">✓</span>
            <strong>{name}</strong> — {text}
          </li>
        ))}
      </ul>
      <div className="login-left-foot mono">NVIDIA CUDA · VULKAN · APPLE METAL</div>
    </aside>
  )
}
