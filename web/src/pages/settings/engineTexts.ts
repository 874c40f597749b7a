// Texts of the engine runtimes section.
export const engineDescriptions: Record<string, string> = {
  llama_cpp: '大模型推理引擎（翻译 / 对话 / 语音识别 / 智能决策 / 精准文字识别）',
  audio_cpp: '语音合成引擎',
  rapidocr_onnx: '文字识别引擎（标准档）',
  crispasr_cpp: '会议转写引擎',
  sd_cpp: '图片生成引擎',
}

const stageTexts: Record<string, string> = {
  detecting: '检测环境…',
  downloading: '下载中…',
  extracting: '解压中…',
  done: '安装完成 ✓',
  error: '安装失败',
}

export function stageText(stage: string): string {
  return stageTexts[stage] ?? stage
}
