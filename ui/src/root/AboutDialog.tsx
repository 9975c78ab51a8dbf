import { useRef } from 'react';
import { BrandLogo, MakerLinkButton, PAGE_VERSION, PRODUCT_NAME } from './brand';
import { useFocusTrap } from './useFocusTrap';

export function AboutDialog({ onClose }: { onClose: () => void }) {
  const card = useRef<HTMLDivElement>(null);
  useFocusTrap(card, true);
  return (
    <div className="modal-overlay" onClick={onClose}>
      <div
        ref={card}
        className="onboarding-card about-card"
        role="dialog"
        aria-modal="true"
        aria-labelledby="about-title"
        onClick={(e) => e.stopPropagation()}
      >
        <BrandLogo size="lg" />
        <h2 id="about-title" className="onboarding-title">
          {PRODUCT_NAME}
        </h2>
        <p className="about-version">Version {PAGE_VERSION}</p>
        <p className="about-credit onboarding-subtitle">
          Built with ❤️ by <MakerLinkButton className="about-studio-inline" />
        </p>
        <button type="button" className="btn primary" onClick={onClose}>
          OK
        </button>
      </div>
    </div>
  );
}
