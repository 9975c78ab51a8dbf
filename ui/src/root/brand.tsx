// The brand constants and the two small brand pieces shared by the page.
import { opener } from '../shell';

export const PRODUCT_NAME = 'Tarnel';
export const BRAND_EMOJI = '🍄';
export const PAGE_VERSION = '0.2.0-beta.1';
export const MAKER_NAME = 'Tarnel Studio';
export const MAKER_BADGE = 'TS';
export const MAKER_URL = 'https://tarnel.studio';

const LOGO_SIZES = { sm: '1.1rem', md: '1.45rem', lg: '2rem' } as const;

export function BrandLogo({ size = 'md', className }: { size?: keyof typeof LOGO_SIZES; className?: string }) {
  return (
    <span className={className ? `tarnel-logo ${className}` : 'tarnel-logo'} aria-hidden="true" style={{ fontSize: LOGO_SIZES[size] }}>
      {BRAND_EMOJI}
    </span>
  );
}

export function MakerLinkButton({ className }: { className?: string }) {
  const open = () => {
    opener.openUrl(MAKER_URL).catch((e) => console.error('could not open the maker page', e));
  };
  return (
    <button
      type="button"
      className={className ? `studio-link ${className}` : 'studio-link'}
      title={MAKER_NAME}
      aria-label={`${MAKER_NAME} — ${MAKER_URL}`}
      onClick={open}
    >
      {MAKER_BADGE}
    </button>
  );
}
