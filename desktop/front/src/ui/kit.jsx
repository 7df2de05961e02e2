// The page's small shared building blocks: button, switch and callout, each with the roles and
// keys that assistive technology and keyboard users expect.
import { IconAlert } from './icons.jsx';
import { WholeLines } from './wholeLines.jsx';

export const cx = (...parts) => parts.filter(Boolean).join(' ');

export const Button = ({ variant = 'primary', size, class: cls, children, ...rest }) => (
  <button type="button" class={cx('btn', `btn-${variant}`, size && `btn-${size}`, cls)} {...rest}>{children}</button>
);

// `tone` "danger" marks a failure: drawn in the theme's danger colours, as the attachment
// notices are, rather than as information. A failure box ("failure-box") shows whole lines of
// what it says, and a mark where more follows.
export const Callout = ({ children, testId, class: cls, tone }) => (
  <div role="alert" class={cx('callout', tone === 'danger' && 'callout-danger', cls)} data-testid={testId}>
    <IconAlert size={16} class="callout-icon" />
    {/\bfailure-box\b/.test(cls || '') ? <WholeLines class="callout-body">{children}</WholeLines> : <div class="callout-body">{children}</div>}
  </div>
);

export const Switch = ({ checked, onChange, disabled, label, testId }) => (
  <button type="button" role="switch" aria-checked={checked ? 'true' : 'false'} aria-label={label} disabled={disabled}
    data-testid={testId} data-state={checked ? 'checked' : 'unchecked'} class="switch"
    onClick={() => onChange(!checked)}>
    <span class="switch-thumb" />
  </button>
);
