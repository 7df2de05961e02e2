// What the page derives about the service and the site from the status answer and the shared
// documents; all pure.
import { isPlainObject } from './util.js';

export const PRODUCTION_HOST = 'app.vellmar.io';
export const DEVELOPMENT_HOST = 'dev.vellmar.io';
export const DOCS_URL = 'https://docs.vellmar.io/';

const section = (doc, key) => (isPlainObject(doc) && isPlainObject(doc[key]) ? doc[key] : {});
const nonEmpty = (v) => typeof v === 'string' && v !== '';

export const serviceNeedsAttention = (status) =>
  status.installed === false || status.running === false || status?.statusFile?.stale === true;

export function siteIdOf(config, doc) {
  const c = section(config, 'firebase').site_id;
  if (nonEmpty(c)) return c;
  const d = section(doc, 'firebase').site_id;
  return nonEmpty(d) ? d : '';
}

export function siteLabel(config, doc) {
  const id = siteIdOf(config, doc);
  const fb = section(doc, 'firebase');
  return nonEmpty(fb.site_name) && fb.site_id === id ? fb.site_name : id;
}

export function scheduleTimezone(config, doc) {
  const id = siteIdOf(config, doc);
  const fb = section(doc, 'firebase');
  return nonEmpty(fb.schedule_timezone) && fb.site_id === id ? fb.schedule_timezone : '';
}

// null before config.json has been read.
export function isPaired(config) {
  if (config === undefined || config === null) return null;
  const fb = section(config, 'firebase');
  return Boolean(fb.enabled) && nonEmpty(fb.site_id);
}

export function hostOf(url) {
  if (!nonEmpty(url)) return '';
  try {
    return new URL(url).host;
  } catch {
    return '';
  }
}

export function environmentLabelOfHost(host) {
  if (!host || host === PRODUCTION_HOST) return null;
  if (host === DEVELOPMENT_HOST) return 'dev';
  return host;
}

export function environmentLabel(config) {
  if (config === undefined || config === null) return null;
  const host = hostOf(section(config, 'firebase').api_base);
  if (host) return environmentLabelOfHost(host);
  const env = isPlainObject(config) ? config.environment : undefined;
  if (typeof env !== 'string' || env === '' || env === 'production') return null;
  return env === 'development' ? 'dev' : env;
}

export const serverHost = (choice) => (choice === 'dev' ? DEVELOPMENT_HOST : choice === 'prod' ? PRODUCTION_HOST : '');

export function updateInProgress(marker, now) {
  const at = isPlainObject(marker) ? marker.started_at : undefined;
  if (typeof at !== 'string') return false;
  const t = Date.parse(at.replace(' ', 'T'));
  if (Number.isNaN(t)) return false;
  const age = now - t;
  return age >= 0 && age < 600000;
}

export function footerStatus(status, doc, config) {
  if (!status) return { label: 'checking', tone: 'muted', serviceDown: false };
  if (status.installed === false) return { label: 'service not installed', tone: 'error', serviceDown: true };
  // A restart asked and not yet answered: what the service is about to be is not known yet.
  if (status.restarting === true) return { label: 'restarting service', tone: 'warn', serviceDown: false };
  if (serviceNeedsAttention(status)) return { label: 'service not running', tone: 'error', serviceDown: true };
  const read = config !== undefined && config !== null;
  if (read && !section(config, 'firebase').enabled) return { label: 'disabled', tone: 'muted', serviceDown: false };
  if (read && !nonEmpty(section(config, 'firebase').site_id)) return { label: 'removed from site', tone: 'error', serviceDown: false };
  if (section(doc, 'firebase').connected) return { label: 'connected', tone: 'ok', serviceDown: false };
  if (section(doc, 'health').error_code === 'auth_error') return { label: 'authentication required', tone: 'warn', serviceDown: false };
  return { label: 'disconnected', tone: 'error', serviceDown: false };
}

export function statusPhrase(footer, site, host) {
  if (!host) return { before: '', after: site ? ` \u00b7 ${site}` : '' };
  switch (footer.label) {
    case 'connected':
      return { before: `${host} is `, after: site ? ` to ${site}` : '' };
    case 'disconnected':
      return { before: `${host} is `, after: site ? ` from ${site}` : '' };
    case 'service not running':
    case 'service not installed':
    case 'restarting service':
      return { before: '', after: ` on ${host}` };
    case 'removed from site':
      return { before: `${host} was `, after: '' };
    case 'authentication required':
      return { before: '', after: ` for ${host}` };
    default:
      return { before: '', after: '' };
  }
}

export const formatRemaining = (s) => `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
