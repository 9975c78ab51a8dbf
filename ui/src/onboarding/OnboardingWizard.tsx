// The first-run wizard, shown over everything. Its two steps grow here.
import { useRef } from 'react';
import { BrandLogo, PRODUCT_NAME } from '../root/brand';
import { useFocusTrap } from '../root/useFocusTrap';

export function OnboardingWizard() {
  const card = useRef<HTMLDivElement>(null);
  useFocusTrap(card, true);
  return (
    <div className="modal-overlay onboarding-overlay">
      <div ref={card} className="onboarding-card" role="dialog" aria-modal="true" aria-labelledby="onboarding-title">
        <div className="onboarding-spark">
          <BrandLogo size="lg" />
        </div>
        <h2 id="onboarding-title" className="onboarding-title">
          {PRODUCT_NAME}
        </h2>
      </div>
    </div>
  );
}
