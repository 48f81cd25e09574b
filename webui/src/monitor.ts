// The monitor's endpoints: history for the charts, alerts, and the
// delivery settings (webhooks, the metrics token).
import { request } from './api';

export interface History {
  range: '1h' | '24h';
  step: number;
  t: number[];
  cpu: (number | null)[];
  memUsed: (number | null)[];
  memTotal: number;
  netRx: (number | null)[];
  netTx: (number | null)[];
  volumeUsed: (number | null)[];
  volumeTotal: number;
  temps: Record<string, (number | null)[]>;
  raid: Record<string, (string | null)[]>;
}

export type Severity = 'critical' | 'warning' | 'info';

export interface Alert {
  id: string;
  key: string;
  severity: Severity;
  topic: string;
  message: string;
  firstSeen: string;
  lastSeen: string;
  cleared?: string;
  ackBy?: string;
  ackAt?: string;
}

export interface AlertsReply {
  alerts: Alert[];
  open: number;
  critical: number;
  storageAttention: boolean;
}

export interface Webhook {
  id: string;
  url: string;
  tokenSet: boolean;
  format: 'json' | 'text';
  lastError?: string;
  lastErrorAt?: string;
  lastOkAt?: string;
}

export interface AlertSettings {
  webhooks: Webhook[];
  metricsToken: boolean;
}

const q = encodeURIComponent;

export const getHistory = (range: '1h' | '24h') => request<History>('GET', '/api/system/history?range=' + range);
export const getAlerts = () => request<AlertsReply>('GET', '/api/alerts');
export const ackAlert = (id: string) => request<Alert>('POST', `/api/alerts/${q(id)}/ack`);
export const getAlertSettings = () => request<AlertSettings>('GET', '/api/alerts/settings');
export const addWebhook = (b: { url: string; token: string; format: string }) =>
  request<Webhook>('POST', '/api/alerts/webhooks', { body: b });
export const deleteWebhook = (id: string) => request<AlertSettings>('DELETE', '/api/alerts/webhooks/' + q(id));
export const testWebhook = (id: string) =>
  request<{ ok: boolean; error?: string }>('POST', `/api/alerts/webhooks/${q(id)}/test`);
export const newMetricsToken = () => request<{ token: string }>('POST', '/api/alerts/metrics-token');
export const deleteMetricsToken = () => request<AlertSettings>('DELETE', '/api/alerts/metrics-token');

/** Open alerts, most severe first (the agent's order). */
export function openAlerts(r: AlertsReply | null): Alert[] {
  return (r?.alerts ?? []).filter((a) => !a.cleared);
}
